// sepia: tones photographs with the presets of the tone engine.
#include "tools/cli/sepia_main.h"

int main(int argc, char** argv) { return sepia::SepiaMain(argc, argv); }
