#!/bin/sh
# Installs the suite on a grading platform's image (Debian 12, or an Ubuntu
# that has its libraries), as root, once, when the platform builds it: from
# the Debian package this bundle carries, or, where that package cannot
# install, by building the sources the bundle carries. A package of the
# same version already there is put in again: a bundle made again is new.
# Then makes the unprivileged user that grades where the container allows
# no sandbox.
# Part of a bundle made by synchro-check --bundle gradescope.
set -eu
cd "$(dirname "$0")"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
installed=
if [ -f synchro.deb ] && apt-get install -y -qq --reinstall ./synchro.deb gcc g++ >/tmp/synchro-setup.log 2>&1; then
    installed="the package"
elif [ -f synchro-src.tar.gz ]; then
    echo "the package did not install (see /tmp/synchro-setup.log); building the sources instead"
    apt-get install -y -qq g++ cmake ninja-build libdw-dev libjson-c-dev nlohmann-json3-dev libtomlplusplus-dev \
        >>/tmp/synchro-setup.log 2>&1
    rm -rf /tmp/synchro-src && mkdir -p /tmp/synchro-src
    tar -xzf synchro-src.tar.gz -C /tmp/synchro-src
    cmake -S /tmp/synchro-src -B /tmp/synchro-src/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DSYNCHRO_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr/local >>/tmp/synchro-setup.log 2>&1
    cmake --build /tmp/synchro-src/build >>/tmp/synchro-setup.log 2>&1
    cmake --install /tmp/synchro-src/build >>/tmp/synchro-setup.log 2>&1
    installed="the sources"
else
    tail -n 5 /tmp/synchro-setup.log >&2
    echo "setup.sh: the package did not install, and this bundle carries no sources to build" >&2
    exit 1
fi
command -v synchro-check >/dev/null || { echo "setup.sh: synchro-check is not installed" >&2; exit 1; }
# Where no sandbox can be made, the hand-in runs as this user, who can
# read neither the bundle nor the results.
id synchro-grader >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin synchro-grader
# Some platforms take run_autograder from its place in the bundle, others
# from the top of their folder.
if [ -d /autograder ] && [ "$(pwd)" = /autograder/source ]; then
    cp run_autograder /autograder/run_autograder
    chmod 0755 /autograder/run_autograder
fi
echo "the suite is installed from $installed"
