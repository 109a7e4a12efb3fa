#!/usr/bin/env bash
# Installs every Debian package the project builds, tests or runs with.
# Idempotent: prints nothing when everything is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libsqlcipher-dev sqlcipher
  libexpected-dev libssl-dev openssl libboost1.81-dev libcurl4-openssl-dev
  nlohmann-json3-dev libfmt-dev libcli11-dev libacl1-dev acl libicu-dev libblkid-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-14 libclang-rt-14-dev
  passwd procps python3 bsdextrautils
  libsystemd-dev systemd dpkg-dev fakeroot lintian
  systemd-container debootstrap util-linux
  libpam0g-dev libpam-runtime libpam-wrapper pamtester
  openssh-client sshpass iproute2
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "setup-deps: done"
