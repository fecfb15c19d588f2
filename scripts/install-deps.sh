#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those already present.
set -euo pipefail

PACKAGES=(
  build-essential clang-16 clang-format lld cmake ninja-build pkg-config git ccache
  libcli11-dev libyaml-dev nlohmann-json3-dev libcurl4-openssl-dev libboost-dev libssl-dev
  libsqlite3-dev libtomlplusplus-dev libpcre2-dev libicu-dev libspdlog-dev
  libfmt-dev libcmark-dev libsimdjson-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev
  python3 python3-yaml python3-jsonschema shellcheck sqlite3 tmux
)

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]} (run as root, or install them with apt-get)" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
