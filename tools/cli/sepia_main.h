// The sepia command line as a function, for the tool's main and for any
// program that runs the tool's job in its own process.
#ifndef SEPIA_TOOLS_CLI_SEPIA_MAIN_H_
#define SEPIA_TOOLS_CLI_SEPIA_MAIN_H_

namespace sepia {

// Runs the command line `argv` as the sepia tool does and returns its exit
// status. The first call takes SIGINT, SIGTERM, SIGHUP and SIGWINCH from
// every thread of the process, for the rest of it: make it before any other
// thread starts.
int SepiaMain(int argc, char** argv);

}  // namespace sepia

#endif  // SEPIA_TOOLS_CLI_SEPIA_MAIN_H_
