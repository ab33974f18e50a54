/*
 * Types a few lines at the batch prompt and checks, from what they print, that the interpreter
 * knows both classes at their expected versions and can reach the globals by name.
 */
#include "Raster.h"
#include "Tandem.h"
#include "support.h"

#include <gtest/gtest.h>

TEST(Launcher, PromptKnowsClassesAndGlobals)
{
   auto r = tst::runTandem("-b -l",
                           "Tandem t(\"t\", \"test\");\n"
                           "printf(\"%d %d\\n\", TClass::GetClass(\"Raster\")->GetClassVersion(), "
                           "TClass::GetClass(\"Tandem\")->GetClassVersion());\n"
                           "printf(\"%d [%s] %p\\n\", nsearchpaths, searchpath[1].c_str(), Tandem::fPicking);\n"
                           ".q\n");
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_NE(r.out.find("1 3\n"), std::string::npos) << r.out << r.err; // Tandem 3 keeps the alignment's covariance
   // The printf prints nothing unless every name in it resolves, so this match covers
   // Tandem::fPicking too, though its value is not compared.
   EXPECT_NE(r.out.find("2 [root://"), std::string::npos) << r.out;
}
