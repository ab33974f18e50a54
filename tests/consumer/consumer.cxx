// Makes a map and a pair with the installed library and prints what they hold:
// the pair's grid after setresol and the sum of a map lifted by Shift.
#include <Raster.h>
#include <Tandem.h>

#include <TH2D.h>

#include <cstdio>

int main()
{
   TH2D h("h", "", 4, 0, 1, 3, 0, 1);
   for (int j = 1; j <= 3; ++j)
      for (int i = 1; i <= 4; ++i)
         h.SetBinContent(i, j, i + 10 * j);
   Raster r(h);
   r.Shift(0, 0, 1.5);
   Tandem t("t", "consumer");
   t.setresol(40, 30);
   std::printf("consumer: raster %d x %d sum %.1f; tandem %s grid %d x %d\n", r.GetNbinsX(), r.GetNbinsY(),
               r.Integral(), t.GetName(), t.fResol[0], t.fResol[1]);
   return 0;
}
