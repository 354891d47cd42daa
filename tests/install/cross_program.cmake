# SPDX-License-Identifier: MIT
# Included by install_test.cmake in the armhf build: the README's commands
# that cross-build a program of one's own against the installed tree, run as
# written (the install into rootfs, then pkg-config and the cross compiler),
# and the program started through the emulator.
file(READ ${SOURCE_DIR}/README.md readme)
set(install_line "    DESTDIR=$PWD/rootfs cmake --install build-arm\n")
string(FIND "${readme}" "${install_line}" at)
string(FIND "${readme}" "    export PKG_CONFIG_LIBDIR=$PWD/rootfs" start)
if(at LESS 0 OR start LESS 0)
  message(FATAL_ERROR "README.md shows no commands to cross-build one's own program")
endif()
string(SUBSTRING "${readme}" ${start} -1 block)
string(FIND "${block}" "\n\n" end)
string(SUBSTRING "${block}" 0 ${end} block)
string(REGEX REPLACE "(^|\n)    " "\\1" block "${block}")
# The suite's build was configured for /usr/local: installed with the
# README's --prefix /usr form.
string(STRIP "${install_line}" install_command)
string(APPEND install_command " --prefix /usr")

set(cross ${WORK_DIR}/cross-program)
file(REMOVE_RECURSE ${cross})
file(MAKE_DIRECTORY ${cross})
file(CREATE_LINK ${BUILD_DIR} ${cross}/build-arm SYMBOLIC)
file(COPY ${WORK_DIR}/readme/serial.c DESTINATION ${cross})
file(WRITE ${cross}/commands.sh "set -e\n${install_command} >/dev/null\n${block}\n")
set(library_path $ENV{LD_LIBRARY_PATH})
unset(ENV{LD_LIBRARY_PATH})
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_LIBDIR})
run(bash ${cross}/commands.sh WORKING_DIRECTORY ${cross})
set(ENV{LD_LIBRARY_PATH} ${library_path})
make_camera()
run(${emulator} -E LD_LIBRARY_PATH=${cross}/rootfs/usr/lib ${cross}/serial ${sim} LU2407003)
expect_output("serial number LU2407003 committed")
