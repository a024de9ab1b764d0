# Shared by the scripts: the repository root and installing missing Debian packages.
# Sourced, not run.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export ROOT

# need_packages PKG...: installs the packages that are missing. As root it runs apt-get itself
# (apt-get update at most once per process tree); otherwise it prints the one command needed
# and stops.
need_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}" >&2
  if [ -z "${SHORTENER_APT_UPDATED:-}" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get update -q >&2 || return 1
    export SHORTENER_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >&2
}

# What building the service binary needs (scripts/install), and with the tests (scripts/build).
SERVICE_BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libasio-dev libssl-dev libqrencode-dev
  zlib1g-dev libidn2-dev nlohmann-json3-dev libsodium-dev)
BUILD_PACKAGES=("${SERVICE_BUILD_PACKAGES[@]}" googletest libgtest-dev libgmock-dev)
