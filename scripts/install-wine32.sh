#!/bin/sh
# Makes 32-bit Windows programs run under Wine on this machine: Debian's
# 32-bit Wine (wine32:i386, with the i386 architecture added to dpkg) when
# missing, and, only where the kernel cannot run 32-bit x86 programs itself,
# qemu-user with a binfmt_misc entry that runs them through qemu-i386.
# The binfmt entry is machine-wide: only that one is registered, once, and
# this script says so when it does. 32-bit Wine under qemu also needs
# QEMU_RESERVED_VA=0xc0000000 in its environment (tests/windows/wine_run.sh
# sets it).
set -eu
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
apt_install() {
    as_root apt-get -o DPkg::Lock::Timeout=600 update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 \
        install -y -qq --no-install-recommends "$@"
}

if [ ! -x /usr/lib/wine/wine ]; then
    foreign=$(dpkg --print-foreign-architectures)
    case " $(echo $foreign) " in
    *" i386 "*) ;;
    *) echo "install-wine32: adding the i386 architecture to dpkg for wine32"
       as_root dpkg --add-architecture i386 ;;
    esac
    echo "install-wine32: installing wine32:i386"
    apt_install wine32:i386
fi

# A 32-bit program the kernel runs by itself answers here.
if out=$(/usr/lib/wine/wine --version 2>&1); then
    echo "install-wine32: the kernel runs 32-bit programs itself ($out)"
    exit 0
fi
echo "install-wine32: this kernel cannot run 32-bit programs ($out); running them through qemu-i386"
command -v qemu-i386 >/dev/null 2>&1 || apt_install qemu-user
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e $binfmt/register ]; then
    echo "install-wine32: mounting binfmt_misc on $binfmt"
    as_root mount -t binfmt_misc binfmt_misc $binfmt
fi
if [ ! -e $binfmt/qemu-i386 ]; then
    # 32-bit little-endian x86 ELF executables and shared objects; F: qemu
    # is opened now, so that it is found from any root or namespace.
    echo "install-wine32: registering qemu-i386 for 32-bit x86 ELF programs in $binfmt (machine-wide)"
    printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$(command -v qemu-i386)"':F' \
        | as_root tee $binfmt/register >/dev/null
else
    echo "install-wine32: qemu-i386 is already registered in $binfmt"
fi
if ! out=$(/usr/lib/wine/wine --version 2>&1); then
    echo "install-wine32: 32-bit Wine still does not start: $out"
    exit 1
fi
echo "install-wine32: 32-bit Wine runs through qemu-i386 ($out)"
