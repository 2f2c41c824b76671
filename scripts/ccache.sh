# Sourced by the build scripts: when ccache is installed, `compiler_launcher` holds
# the CMake arguments that compile through it, with a cache that a clone in any
# other folder of this machine hits. ccache then passes the compiler paths relative
# to the build tree (CCACHE_BASEDIR), and the top-level CMakeLists.txt maps that
# relative prefix out of __FILE__ as it maps the absolute one; the build folder is
# left out of what is hashed, so debug information may name the folder that first
# compiled a file.
compiler_launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  # Every tree of a run fits: host, armhf, ThreadSanitizer, fuzz and Windows.
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
  compiler_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
