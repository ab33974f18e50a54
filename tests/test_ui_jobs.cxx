// The README's job commands, run as a user runs them: the main job (and its
// interactive form) and the benchmark command in its quick form. Each runs
// scripts/build.sh, so they share a build folder of their own, never the one
// the other tests run from, and take turns at it (a ctest resource lock).
#include "support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

const std::string kTop = TANDEM_SOURCE_DIR;
const std::string kJobsBuild = TANDEM_JOBS_BUILD_DIR;

} // namespace

// The main job: the sample session recovers member 1's transform and the chi
// angle within the tolerances it prints, and saves the canvases.
TEST(Job, MainJobRecoversTheSampleGeometry)
{
   std::string dir = tst::tempDir();
   // The README's first command, with its output folder moved to a fresh place.
   std::string cmd = "cd '" + dir + "' && TANDEM_BUILD='" + kJobsBuild + "' timeout 1000 '" + kTop +
                     "/scripts/main.sh' --out '" + dir + "/out' > log.txt 2>&1";
   int rc = tst::bash(dir, cmd);
   std::string out = tst::readFile(dir + "/log.txt");
   ASSERT_EQ(rc, 0) << out;
   EXPECT_TRUE(tst::linesContaining(tst::readFile(dir + "/out/session.log"), "error:").empty())
      << tst::readFile(dir + "/out/session.log");
   for (const char *n : {"xshift_mm", "yshift_mm", "rotation_deg", "zoom", "chi_deg (autolineup)", "chi_deg (fitchi)",
                         "autolineup: zoom", "fitchi: chi offset"})
      EXPECT_NE(out.find(n), std::string::npos) << out;
   EXPECT_EQ(out.find(" OUT"), std::string::npos) << out;
   for (const char *png : {"1-cleanup-c1", "2-drawn-c2", "3-autolineup-c1", "3-aligned-c1", "4-cropped-c1", "5-fitchi-c2",
                           "6-divergence-c2", "7-surface"})
      EXPECT_TRUE(tst::nonEmptyFile(dir + "/out/session/" + png + ".png")) << png;
}

// The same command with --interactive opens the prompt with the sample pair
// already selected as t.
TEST(Job, MainJobInteractiveOpensThePromptWithTheSample)
{
   std::string dir = tst::tempDir();
   {
      std::ofstream f(dir + "/in.txt");
      f << "t.dump();\n.q\n";
   }
   std::string cmd = "cd '" + dir + "' && env -u DISPLAY TANDEM_BUILD='" + kJobsBuild + "' timeout 1000 '" + kTop +
                     "/scripts/main.sh' --interactive --out '" + dir + "/out' < in.txt > log.txt 2>&1";
   int rc = tst::bash(dir, cmd);
   std::string out = tst::readFile(dir + "/log.txt");
   ASSERT_EQ(rc, 0) << out;
   EXPECT_NE(out.find("The sample pair is selected as t."), std::string::npos) << out;
   EXPECT_NE(out.find("   tandem member 1: sample/member0.root \n"), std::string::npos) << out;
   EXPECT_NE(out.find("   tandem member 2: sample/member1.root \n"), std::string::npos) << out;
}

// The README's benchmark command, in its quick form: every table comes out,
// with the peers' ratios.
TEST(Job, BenchmarkCommandRunsEveryBenchmark)
{
   std::string dir = tst::tempDir();
   int rc = tst::bash(dir, "cd '" + dir + "' && TANDEM_BUILD='" + kJobsBuild + "' timeout 1000 '" + kTop +
                         "/scripts/bench.sh' --quick > log.txt 2>&1");
   std::string out = tst::readFile(dir + "/log.txt");
   ASSERT_EQ(rc, 0) << out;
   for (const char *s : {"Rotate", "Despeckle(0)", "scipy.ndimage.label", "ratio (library / numpy)", "BM_GetmapCold",
                         "BM_LineupCommand/rotate", "BM_Cleanup", "BM_Polycropper/blank", "BM_Surface", "BM_Fitchi",
                         "Frankot-Chellappa", "BM_autolineup", "ECC affine", "phase_cross_corr",
                         "ROOT's COLZ2 repaint / ours", "ROOT's colz (a box per bin) / ours", "lineup", "ours/cv1",
                         "cv2.Sobel ksize=1", "peak resident memory during it", "divergence"})
      EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
}
