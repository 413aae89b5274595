# Install rules, Debian packages (CPack) and the fully static variant of the
# two programs. Included at the end of the top-level CMakeLists.txt, once
# every target exists; a program not (yet) in the tree is left out.
#
#   cmake -S . -B build-pkg -DCMAKE_INSTALL_PREFIX=/usr -DRIG_BUILD_TESTS=OFF
#   cmake --build build-pkg && (cd build-pkg && cpack -G DEB)

# Boards whose distribution is older than Debian 12 have an older C library
# than these binaries would need; a fully static link needs none. The option
# itself is in the top-level file, ahead of the libraries' look-ups.
if(RIG_STATIC)
  if(RIG_SANITIZE)
    message(FATAL_ERROR "RIG_STATIC cannot be combined with RIG_SANITIZE")
  endif()
  foreach(_rig_t rigscout rigwire)
    if(TARGET ${_rig_t})
      # Unused sections of the C and C++ libraries are most of a static
      # binary: dropping them brings armhf rigscout from 1.3 to 1.1 MB.
      target_link_options(${_rig_t} PRIVATE -static -Wl,--gc-sections)
    endif()
  endforeach()
endif()

set(_rig_pkg_dir ${PROJECT_SOURCE_DIR}/packaging)

# The Debian architecture the binaries are for: the toolchain file names it
# when cross building, else the build machine's.
if(NOT RIG_DEB_ARCH)
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE RIG_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT RIG_DEB_ARCH)
  set(RIG_DEB_ARCH unknown)
endif()

# The flags Debian builds its packages with, hardening included (stack
# protector, fortified calls, read-only relocations bound at start), for the
# architecture the binaries are for: rigscout parses datagrams from an
# untrusted LAN. The build type keeps its optimisation level. Off for the
# test builds, whose sanitizers bring checks of their own.
option(RIG_DEB_BUILDFLAGS "Build the programs with dpkg-buildflags' hardening flags" OFF)
if(RIG_DEB_BUILDFLAGS)
  find_program(RIG_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  set(_rig_flag_env DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-O2
    DEB_CXXFLAGS_MAINT_STRIP=-O2)
  if(NOT RIG_DEB_ARCH STREQUAL "unknown")
    list(APPEND _rig_flag_env DEB_HOST_ARCH=${RIG_DEB_ARCH})
  endif()
  foreach(_rig_kind CPPFLAGS CXXFLAGS CFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${_rig_flag_env} ${RIG_DPKG_BUILDFLAGS} --get ${_rig_kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE _rig_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${_rig_kind} failed")
    endif()
    separate_arguments(_rig_${_rig_kind} UNIX_COMMAND "${_rig_flags}")
  endforeach()
  message(STATUS "dpkg-buildflags for ${RIG_DEB_ARCH}: ${_rig_CPPFLAGS} ${_rig_CXXFLAGS}; ${_rig_LDFLAGS}")
  # Every target of the two programs, their libraries and the engine's: a
  # fortified call or a protected stack counts only where the code is.
  foreach(_rig_t rigscout rigscout_core rigscout_scan discovery rigwire rigwire_core)
    if(TARGET ${_rig_t})
      target_compile_options(${_rig_t} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:${_rig_CPPFLAGS};${_rig_CXXFLAGS}>
        $<$<COMPILE_LANGUAGE:C>:${_rig_CPPFLAGS};${_rig_CFLAGS}>)
      get_target_property(_rig_type ${_rig_t} TYPE)
      if(_rig_type STREQUAL "EXECUTABLE")
        target_link_options(${_rig_t} PRIVATE ${_rig_LDFLAGS})
      endif()
    endif()
  endforeach()
endif()
# Each program ships for the boards it runs on, and for the build machine.
if(RIG_DEB_ARCH STREQUAL "armhf")
  set(_rig_default_pkgs rigscout)
elseif(RIG_DEB_ARCH STREQUAL "arm64")
  set(_rig_default_pkgs rigwire)
else()
  set(_rig_default_pkgs rigscout rigwire)
endif()
set(RIG_PACKAGES "${_rig_default_pkgs}" CACHE STRING "Programs to make Debian packages of")

set(_rig_components "")

# A program's manual page, gzipped as Debian wants it (no name or time
# stamp in the archive, so a rebuild gives the same bytes).
function(rig_install_manpage page component)
  get_filename_component(_name ${page} NAME)
  string(REGEX MATCH "[0-9]$" _section ${_name})
  set(_gz ${CMAKE_BINARY_DIR}/packaging/man/${_name}.gz)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/man)
  execute_process(COMMAND gzip -9n -c ${page} OUTPUT_FILE ${_gz} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot compress ${page}")
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
  install(FILES ${_gz} DESTINATION share/man/man${_section} COMPONENT ${component})
endfunction()
# A package's documentation for the node, /usr/share/doc/PKG/README.md:
# packaging/doc/PKG.md with the parts of README.md and packaging/README.md
# marked for PKG put in its place of @README@ and @PACKAGING@, so the node
# says what the tree's docs say. A part is the text between a line that
# begins "<!-- node-doc: PKG " and the next "<!-- /node-doc -->"; a link to
# a section of packaging/README.md becomes one within the same file.
function(rig_node_doc_parts file name out)
  set(_path ${PROJECT_SOURCE_DIR}/${file})
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_path})
  file(READ ${_path} _rest)
  set(_parts "")
  set(_open "<!-- node-doc: ${name} ")
  set(_close "<!-- /node-doc -->")
  while(TRUE)
    string(FIND "${_rest}" "${_open}" _i)
    if(_i EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${_rest}" ${_i} -1 _rest)
    string(FIND "${_rest}" "\n" _eol)
    math(EXPR _eol "${_eol} + 1")
    string(SUBSTRING "${_rest}" ${_eol} -1 _rest)
    string(FIND "${_rest}" "${_close}" _j)
    if(_j EQUAL -1)
      message(FATAL_ERROR "${file}: a node-doc part for ${name} has no end")
    endif()
    string(SUBSTRING "${_rest}" 0 ${_j} _part)
    string(STRIP "${_part}" _part)
    if(NOT _parts STREQUAL "")
      string(APPEND _parts "\n\n")
    endif()
    string(APPEND _parts "${_part}")
    string(SUBSTRING "${_rest}" ${_j} -1 _rest)
  endwhile()
  if(_parts STREQUAL "")
    message(FATAL_ERROR "${file}: no node-doc part for ${name}")
  endif()
  string(REPLACE "](packaging/README.md#" "](#" _parts "${_parts}")
  set(${out} "${_parts}" PARENT_SCOPE)
endfunction()

# Installs what every package's /usr/share/doc/PKG holds: the node's README,
# the copyright file and the changelog, gzipped as Debian wants it.
function(rig_install_docs name)
  file(READ ${_rig_pkg_dir}/doc/${name}.md _doc)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${_rig_pkg_dir}/doc/${name}.md)
  rig_node_doc_parts(README.md ${name} _readme)
  rig_node_doc_parts(packaging/README.md ${name} _packaging)
  string(REPLACE "@README@" "${_readme}" _doc "${_doc}")
  string(REPLACE "@PACKAGING@" "${_packaging}" _doc "${_doc}")
  set(_dir ${CMAKE_BINARY_DIR}/packaging/doc/${name})
  file(MAKE_DIRECTORY ${_dir})
  file(WRITE ${_dir}/README.md "${_doc}")
  install(FILES ${_dir}/README.md ${_rig_pkg_dir}/debian/copyright
    DESTINATION share/doc/${name} COMPONENT ${name})
  install(FILES ${_rig_changelog_gz} DESTINATION share/doc/${name} RENAME changelog.gz
    COMPONENT ${name})
endfunction()

# The changelog of both packages, which are native: its latest entry must
# be of the project's version, the one the packages and --version carry.
set(_rig_changelog ${_rig_pkg_dir}/debian/changelog)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_rig_changelog})
file(STRINGS ${_rig_changelog} _rig_changelog_top LIMIT_COUNT 1)
if(NOT _rig_changelog_top MATCHES "^rig \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the latest entry (${_rig_changelog_top}) "
    "is not of the project's version ${PROJECT_VERSION}: add one")
endif()
set(_rig_changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9n -c ${_rig_changelog} OUTPUT_FILE ${_rig_changelog_gz}
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cannot compress ${_rig_changelog}")
endif()

if(TARGET rigscout)
  install(TARGETS rigscout RUNTIME DESTINATION bin COMPONENT rigscout)
  # Absolute: the unit and the configuration sit where systemd and dpkg
  # expect them whatever the prefix.
  set(_rig_unit ${_rig_pkg_dir}/rigscout.service)
  if(RIG_STATIC)
    # No libsystemd archive to link: the static program cannot say READY=1,
    # so its unit counts it started once it runs (Type=exec), not once the
    # first layout is written.
    file(READ ${_rig_unit} _rig_unit_text)
    string(REPLACE "Type=notify\nNotifyAccess=main\n" "Type=exec\n" _rig_unit_text "${_rig_unit_text}")
    # Nor feed a watchdog, which would then stop it every three minutes.
    string(REGEX REPLACE "\nWatchdogSec=[^\n]*\n" "\n" _rig_unit_text "${_rig_unit_text}")
    set(_rig_unit ${CMAKE_BINARY_DIR}/rigscout.service)
    file(WRITE ${_rig_unit} "${_rig_unit_text}")
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_rig_pkg_dir}/rigscout.service)
  endif()
  install(FILES ${_rig_unit}
    DESTINATION /lib/systemd/system COMPONENT rigscout)
  install(FILES ${_rig_pkg_dir}/env.toml
    DESTINATION /etc/rigscout COMPONENT rigscout)
  # The unit's system user and the receive-buffer cap it needs raised.
  install(FILES ${_rig_pkg_dir}/rigscout.sysusers
    DESTINATION /usr/lib/sysusers.d RENAME rigscout.conf COMPONENT rigscout)
  install(FILES ${_rig_pkg_dir}/rigscout.sysctl
    DESTINATION /usr/lib/sysctl.d RENAME 30-rigscout.conf COMPONENT rigscout)
  rig_install_docs(rigscout)
  rig_install_manpage(${_rig_pkg_dir}/man/rigscout.8 rigscout)
  if("rigscout" IN_LIST RIG_PACKAGES)
    list(APPEND _rig_components rigscout)
  endif()
endif()
if(TARGET rigwire)
  install(TARGETS rigwire RUNTIME DESTINATION bin COMPONENT rigwire)
  rig_install_manpage(${_rig_pkg_dir}/man/rigwire.1 rigwire)
  rig_install_docs(rigwire)
  if("rigwire" IN_LIST RIG_PACKAGES)
    list(APPEND _rig_components rigwire)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rig)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Rig maintainers <rig@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${_rig_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${RIG_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RIGSCOUT_PACKAGE_NAME rigscout)
# The maintainer scripts call deb-systemd-helper update-state (1.52 on). It
# is Essential in Debian 12, so debhelper no longer names it, but the static
# variant is for boards older than that.
set(CPACK_DEBIAN_RIGSCOUT_PACKAGE_DEPENDS "init-system-helpers (>= 1.52)")
set(CPACK_COMPONENT_RIGSCOUT_DESCRIPTION
  "survey of the rig's nodes by UDP multicast\nrigscout announces this node's identity (/etc/fwissue) to the other nodes\nof the rig and listens for theirs; once one scan has heard enough of them\nit writes the network layout as YAML. A systemd unit runs it\nfrom boot on in /etc/rigscout: with watch = true, as shipped, it keeps\nrunning and keeps the layout current as nodes join, leave or move; with\nwatch = false it ends after the first layout.")
# The maintainer scripts and the conffiles list are debhelper's, made when
# cpack runs (cmake/debhelper-scripts.cmake) from the templates in
# packaging/debian and the files they are about; its ${misc:Depends} joins
# the Depends there, shlibdeps adds the libraries.
set(_rig_ctl ${CMAKE_BINARY_DIR}/packaging/rigscout)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/debhelper-scripts.cmake)
set(CPACK_RIG_DH_DIR ${CMAKE_BINARY_DIR}/packaging/debhelper)
set(CPACK_RIG_DH_OUT ${_rig_ctl})
set(CPACK_RIG_DH_TEMPLATES ${_rig_pkg_dir}/debian)
set(CPACK_RIG_DH_CHANGELOG ${_rig_changelog})
if(TARGET rigscout)
  set(CPACK_RIG_DH_FILES
    "${_rig_unit}=/lib/systemd/system/rigscout.service"
    "${_rig_pkg_dir}/rigscout.sysusers=/usr/lib/sysusers.d/rigscout.conf"
    "${_rig_pkg_dir}/env.toml=/etc/rigscout/env.toml")
endif()
set(CPACK_DEBIAN_RIGSCOUT_PACKAGE_CONTROL_EXTRA
  ${_rig_ctl}/postinst ${_rig_ctl}/prerm ${_rig_ctl}/postrm ${_rig_ctl}/conffiles)

set(CPACK_DEBIAN_RIGWIRE_PACKAGE_NAME rigwire)
set(CPACK_DEBIAN_RIGWIRE_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_RIGWIRE_DESCRIPTION
  "one Modbus RTU request on the controller board's RS-485 line\nrigwire sends one Write Single Register request (start, stop or set VALUE)\non /dev/ttySC0, driving the transmit-enable GPIO line around it, and ends.")

if(_rig_components)
  include(CPack)
endif()
