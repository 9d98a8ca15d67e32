# Shared by scripts/run and scripts/test: installs what is missing and
# configures builds. Source it; do not run it.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)"

# Debian packages the builds and tests need (the openssl program derives the
# extension's id from its key when the build is configured).
DEBIAN_PACKAGES=(cmake ninja-build g++ pkg-config nlohmann-json3-dev libgtest-dev libgmock-dev
                 libcurl4-openssl-dev libssl-dev libjpeg62-turbo-dev libxml2-dev openssl)
# Homebrew formulae on macOS (libcurl, libxml2, CommonCrypto and the random source
# come with the system; jpeg-turbo is linked statically).
BREW_PACKAGES=(cmake ninja nlohmann-json googletest jpeg-turbo)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

ensure_packages() {
  local wanted=("$@")
  if [ "$(uname -s)" = Darwin ]; then
    for p in "${BREW_PACKAGES[@]}"; do
      brew list --versions "$p" >/dev/null 2>&1 || brew install "$p"
    done
    return
  fi
  local missing=()
  for p in "${DEBIAN_PACKAGES[@]}" "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      -o DPkg::Lock::Timeout=500 "${missing[@]}" >/dev/null
  fi
}

# configure DIR [cmake options...]: configures once, then only rebuilds.
configure() {
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
}
