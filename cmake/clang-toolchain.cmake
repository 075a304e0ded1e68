# The compiler of the fuzz preset: the clang that scripts/install-deps installs for the running
# release (clang 19 on Debian 13, clang 14 on Debian 12, the default clang elsewhere), together
# with its libFuzzer and sanitizer runtimes. -DORVANE_CLANGXX=/path/to/clang++ picks another.
find_program(ORVANE_CLANGXX NAMES clang++-19 clang++-14 clang++ REQUIRED
  DOC "clang++ for the libFuzzer build")
set(CMAKE_CXX_COMPILER "${ORVANE_CLANGXX}")
