// A real window: ./tandem without batch mode on an Xvfb display draws a pair,
// runs the alignment dialogue with scripted input, and saves "c1" as PNG; the
// picture is read back and compared with each image drawn alone.
#include "support.h"

#include <TH2D.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool haveXvfb() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

// An Xvfb server on a display number it picks itself (-displayfd), stopped
// when the object goes.
class Xvfb {
public:
   Xvfb()
   {
      int p[2];
      if (pipe(p) != 0)
         return;
      fPid = fork();
      if (fPid == 0) {
         int null = open("/dev/null", O_WRONLY);
         dup2(null, 1);
         dup2(null, 2);
         close(p[0]);
         std::string fd = std::to_string(p[1]);
         execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1920x1080x24",
                static_cast<char *>(nullptr));
         _exit(127);
      }
      close(p[1]);
      std::string number;
      pollfd pfd{p[0], POLLIN, 0};
      while (fPid > 0 && poll(&pfd, 1, 20000) > 0) {
         char c;
         if (read(p[0], &c, 1) != 1 || c == '\n')
            break;
         number += c;
      }
      close(p[0]);
      if (!number.empty())
         fDisplay = ":" + number;
   }
   ~Xvfb()
   {
      if (fPid > 0) {
         kill(fPid, SIGTERM);
         int st;
         waitpid(fPid, &st, 0);
      }
   }
   const std::string &display() const { return fDisplay; }

private:
   pid_t fPid = -1;
   std::string fDisplay;
};

TEST(Window, OverlayInARealWindowShowsBothImages)
{
   if (!haveXvfb())
      GTEST_SKIP() << "Xvfb is not installed; the real-window test needs it (Debian package xvfb)";
   Xvfb x;
   ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";

   const std::string dir = tst::tempDir();
   auto blob = [](double x0, double x1, double y0, double y1, double c, double gx, double gy) {
      return std::unique_ptr<TH2D>(tst::makeMap("hmu", 170, 0, 8.5, 170, 0, 8.5, [=](double x, double y) {
         return (x > x0 && x < x1 && y > y0 && y < y1) ? c + gx * x + gy * y : 0.0;
      }));
   };
   auto a = blob(2, 5, 2, 5, 1, 1, 2);
   auto b = blob(3.5, 6.5, 2.5, 5.5, 20, 3, -1);
   tst::writeFile(dir + "/wa.root", {a.get()});
   tst::writeFile(dir + "/wb.root", {b.get()});
   std::ofstream(dir + "/pngcompare.C") << tst::kPngCompareMacro;

   const char *oldDisplay = std::getenv("DISPLAY");
   const std::string saved = oldDisplay ? oldDisplay : "";
   setenv("DISPLAY", x.display().c_str(), 1);
   // The real half-second pause of the dialogue is kept here.
   unsetenv("TANDEM_LINEUP_PAUSE_US");
   auto r = tst::runTandem(
      "-l",
      ".L pngcompare.C\n"
      "printf(\"BATCH %d\\n\", (int)gROOT->IsBatch());\n"
      "Tandem t(\"t\", \"\");\n"
      "t.setresol(170, 170);\n"
      "t.select(0, \"wa.root\");\n"
      "t.select(1, \"wb.root\");\n"
      "t.draw(\"hmu\");\n"
      "TCanvas *c1 = (TCanvas *)gROOT->GetListOfCanvases()->FindObject(\"c1\");\n"
      "TCanvas *c2 = (TCanvas *)gROOT->GetListOfCanvases()->FindObject(\"c2\");\n"
      "printf(\"WIN %d %d %u %u %d %d %u %u\\n\", c1->GetWindowTopX(), c1->GetWindowTopY(), "
      "c1->GetWindowWidth(), c1->GetWindowHeight(), c2->GetWindowTopX(), c2->GetWindowTopY(), "
      "c2->GetWindowWidth(), c2->GetWindowHeight());\n"
      "t.lineup();\n"
      "4r\n"
      "b\n"
      "q\n"
      "printf(\"SHIFT %.17g\\n\", t.fXshift[1]);\n"
      "c1->Modified(); c1->Update();\n"
      "c1->SaveAs(\"overlay.png\");\n"
      "Tandem::select_palette(0);\n"
      "t.fImage[0]->Draw(\"colz\"); c1->Modified(); c1->Update(); c1->SaveAs(\"one.png\");\n"
      "t.fImage[1]->Draw(\"colz\"); c1->Modified(); c1->Update(); c1->SaveAs(\"two.png\");\n"
      "pngcompare(\"CMP\", \"overlay.png\", \"one.png\", \"two.png\", c1->GetLeftMargin(), "
      "c1->GetRightMargin(), c1->GetTopMargin(), c1->GetBottomMargin());\n"
      ".q\n",
      dir, 180);
   if (saved.empty())
      unsetenv("DISPLAY");
   else
      setenv("DISPLAY", saved.c_str(), 1);

   ASSERT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_NE(r.out.find("BATCH 0\n"), std::string::npos) << r.out;
   // The windows where they were asked for, at the size asked for.
   EXPECT_NE(r.out.find("WIN 50 50 560 500 1300 50 560 500\n"), std::string::npos) << r.out;
   char shift[64];
   std::snprintf(shift, sizeof shift, "SHIFT %.17g\n", 4 * (8.5 / 170));
   EXPECT_NE(r.out.find(shift), std::string::npos) << r.out;
   const auto at = r.out.find("CMP ");
   ASSERT_NE(at, std::string::npos) << r.out << r.err;
   std::istringstream cmp(r.out.substr(at + 4));
   long w = 0, h = 0, neither = 0, only1 = 0, only2 = 0;
   cmp >> w >> h >> neither >> only1 >> only2;
   EXPECT_GT(w, 500);
   // Each image shows where only it has content: there the overlay looks
   // like that image alone and unlike the other alone, so the picture as a
   // whole is one that neither image gives by itself.
   EXPECT_GT(only1, 2000) << r.out;
   EXPECT_GT(only2, 2000) << r.out;
   std::printf("overlay pixels like neither image alone: %ld, like image 1 only: %ld, like image 2 only: %ld\n",
               neither, only1, only2);
}

} // namespace
