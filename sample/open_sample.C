// Selects the sample pair (made by sample/make_sample.C in ./sample) as the
// pair `t`, for trying the commands by hand at the prompt.
Tandem t("sample", "bowed plate with a bump, x and y slopes");

void open_sample()
{
   t.select(0, "sample/member0.root");
   t.select(1, "sample/member1.root");
   printf("The sample pair is selected as t. Try: t.draw(\"hmu\"); t.lineup(); t.dump();\n");
}
