# Sourced by the other scripts: installs the Debian packages named that are missing.
ensure_packages() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    echo "installing: ${missing[*]}"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libpugixml-dev zlib1g-dev libbz2-dev liblzma-dev
                libfuse3-dev fuse3 libglib2.0-dev libisal-dev
                libssl-dev)
TEST_PACKAGES=(clang libgtest-dev libgmock-dev libarchive-tools python3 bc util-linux diffutils
               libclang-rt-14-dev dbus-daemon dbus-bin libglib2.0-bin desktop-file-utils shared-mime-info
               dpkg-dev man-db attr rsync lintian cpio xz-utils bzip2)
