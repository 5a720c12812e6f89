// The program from its first line to its exit.
#pragma once

namespace kivo {

// The program: never returns; the process ends inside with the loop's exit code (or replaces
// itself for the restart code).
[[noreturn]] void run(int argc, char** argv);

}  // namespace kivo
