# Sourced by the build scripts: one compiler cache outside the checkout, shared by every clone
# and work tree of the project on this machine (paths are hashed relative to the checkout).
if [ -z "${CCACHE_DIR:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then CCACHE_DIR=/var/cache/orbix-ccache; else CCACHE_DIR=${XDG_CACHE_HOME:-$HOME/.cache}/orbix-ccache; fi
fi
export CCACHE_DIR
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
# Debug builds: a hit from another clone is still right, only its debug info names that clone.
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
