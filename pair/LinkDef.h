#ifdef __CLING__
#pragma link off all globals;
#pragma link off all classes;
#pragma link off all functions;
#pragma link C++ class Raster+;
#pragma link C++ class Tandem+;
#pragma link C++ class TandemFigures+;
#pragma link C++ global searchpath;
#pragma link C++ global nsearchpaths;
#endif
