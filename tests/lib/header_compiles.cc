// The C99 translation unit again, as C++11.
#include "header_compiles.c"
