// Helpers the display benchmark (bench/display.py) loads into the session:
// each does one thing to canvas "c1" and prints how long it took in seconds
// after a tag, measured inside the process.
#include <TCanvas.h>
#include <TH2D.h>
#include <TROOT.h>
#include <TSystem.h>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace bench_display {

double seconds(std::chrono::steady_clock::time_point t0)
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TCanvas *c1() { return (TCanvas *)gROOT->GetListOfCanvases()->FindObject("c1"); }

} // namespace bench_display

// One repaint of "c1" as it stands.
void benchRepaint(const char *tag)
{
   TCanvas *c = bench_display::c1();
   const auto t0 = std::chrono::steady_clock::now();
   c->Modified();
   c->Update();
   gSystem->ProcessEvents();
   printf("@@%s %.6f\n", tag, bench_display::seconds(t0));
}

// ROOT's own painting of the same image: a plain TH2D copy of h drawn with
// `option` ("colz": a box per bin; "COLZ2": ROOT's image mode) in a canvas
// of c1's size, one canvas per option, repainted once.
void benchRootRepaint(const char *tag, const TH2D *h, const char *option = "colz")
{
   const TString name = TString::Format("cref_%s", option);
   TCanvas *c = (TCanvas *)gROOT->GetListOfCanvases()->FindObject(name);
   if (!c) {
      c = new TCanvas(name, name, 600, 50, 560, 500);
      c->SetRightMargin(0.15f);
      TH2D *copy = new TH2D(*h);
      copy->SetDirectory(nullptr);
      copy->Draw(option);
      c->Update();
   }
   const auto t0 = std::chrono::steady_clock::now();
   c->Modified();
   c->Update();
   gSystem->ProcessEvents();
   printf("@@%s %.6f\n", tag, bench_display::seconds(t0));
}

// One left click at (x, y) mm in "c1", through the canvas's event handling:
// press, release, and the repaint that follows at the prompt.
void benchClick(const char *tag, double x, double y)
{
   TCanvas *c = bench_display::c1();
   c->cd();
   const int px = c->XtoAbsPixel(x), py = c->YtoAbsPixel(y);
   const auto t0 = std::chrono::steady_clock::now();
   c->HandleInput(kButton1Down, px, py);
   c->HandleInput(kButton1Up, px, py);
   c->Update();
   gSystem->ProcessEvents();
   printf("@@%s %.6f\n", tag, bench_display::seconds(t0));
}
