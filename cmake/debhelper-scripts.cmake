# Read by cpack (CPACK_PROJECT_CONFIG_FILE) before it makes the packages:
# the maintainer scripts of rigscout are debhelper's own, made here at
# package time as a source package would have them made by dh.
#
# A scratch source tree holds the files the maintainer scripts are about at
# their installed paths (the unit, the sysusers file, what is under /etc),
# packaging/debian/rigscout.{postinst,prerm,postrm} as the templates, and a
# debian/control at compat 13. Then
#   dh_installsystemd --no-start --restart-after-upgrade
#       the unit enabled on first install and an administrator's "disable"
#       kept across upgrades; nothing started on install (installing on a
#       running node does not begin a scan before its fwissue and env.toml
#       are set); a node that runs during an upgrade restarted after it
#       (try-restart: a stopped one stays stopped), so that the new program
#       is the one that runs; nothing masked on remove; the enable links
#       forgotten on purge. --no-start alone would drop the restart.
#   dh_installsysusers     the unit's system user made in the postinst
#   dh_installdeb          the snippets merged into the templates at
#                          #DEBHELPER#, and the conffiles list
# and the scripts, the conffiles and ${misc:Depends} (${misc:Pre-Depends})
# go to the package. Set by cmake/packaging.cmake:
#   CPACK_RIG_DH_DIR       the scratch tree, remade on every run
#   CPACK_RIG_DH_OUT       where the control files go (CONTROL_EXTRA names them)
#   CPACK_RIG_DH_TEMPLATES the folder of the rigscout.* templates
#   CPACK_RIG_DH_CHANGELOG the Debian changelog
#   CPACK_RIG_DH_FILES     SOURCE=INSTALLED-PATH pairs

# cpack reads this with no policies set; the project's are meant.
cmake_policy(VERSION 3.25)

if(NOT CPACK_GENERATOR STREQUAL "DEB" OR NOT "rigscout" IN_LIST CPACK_COMPONENTS_ALL)
  return()
endif()

foreach(_tool dh_installsystemd dh_installsysusers dh_installdeb)
  find_program(_rig_${_tool} ${_tool})
  if(NOT _rig_${_tool})
    message(FATAL_ERROR "${_tool} not found: the rigscout package's maintainer scripts are "
      "debhelper's (scripts/install-deps.sh --cross installs it)")
  endif()
endforeach()

# debhelper warns, and still succeeds, when a template lacks the marker
# (the snippets would be lost), and puts them wherever it is, a comment
# included: one line of its own, once.
foreach(_s postinst prerm postrm)
  file(STRINGS ${CPACK_RIG_DH_TEMPLATES}/rigscout.${_s} _line REGEX "^#DEBHELPER#$")
  file(STRINGS ${CPACK_RIG_DH_TEMPLATES}/rigscout.${_s} _any REGEX "#DEBHELPER#")
  list(LENGTH _line _n)
  if(NOT _n EQUAL 1 OR NOT _any STREQUAL _line)
    message(FATAL_ERROR "packaging/debian/rigscout.${_s}: #DEBHELPER# must be one line of its own, once")
  endif()
endforeach()

set(_dir ${CPACK_RIG_DH_DIR})
set(_pkg ${_dir}/debian/rigscout)
file(REMOVE_RECURSE ${_dir})
file(MAKE_DIRECTORY ${_pkg})
file(WRITE ${_dir}/debian/control
  "Source: rig\nMaintainer: ${CPACK_PACKAGE_CONTACT}\nBuild-Depends: debhelper-compat (= 13)\n\n"
  "Package: rigscout\nArchitecture: any\nDepends: \${misc:Depends}\n"
  "Description: survey of the rig's nodes by UDP multicast\n rigscout\n")
file(COPY ${CPACK_RIG_DH_CHANGELOG} DESTINATION ${_dir}/debian)
foreach(_s postinst prerm postrm)
  file(COPY ${CPACK_RIG_DH_TEMPLATES}/rigscout.${_s} DESTINATION ${_dir}/debian)
endforeach()
foreach(_pair IN LISTS CPACK_RIG_DH_FILES)
  string(REGEX MATCH "^([^=]+)=/(.+)$" _ok "${_pair}")
  if(NOT _ok)
    message(FATAL_ERROR "CPACK_RIG_DH_FILES: '${_pair}' is not SOURCE=/PATH")
  endif()
  get_filename_component(_to ${_pkg}/${CMAKE_MATCH_2} DIRECTORY)
  get_filename_component(_name ${CMAKE_MATCH_2} NAME)
  file(MAKE_DIRECTORY ${_to})
  configure_file(${CMAKE_MATCH_1} ${_to}/${_name} COPYONLY)
endforeach()

# The tools say what they add (-v); kept in a log, shown only on failure.
set(_log ${_dir}/debhelper.log)
foreach(_cmd "dh_installsystemd;--no-start;--restart-after-upgrade" "dh_installsysusers" "dh_installdeb")
  execute_process(COMMAND ${_cmd} -v WORKING_DIRECTORY ${_dir}
    OUTPUT_VARIABLE _out ERROR_VARIABLE _out RESULT_VARIABLE _rc)
  file(APPEND ${_log} "${_out}")
  if(NOT _rc EQUAL 0)
    list(GET _cmd 0 _tool)
    message(FATAL_ERROR "${_tool} failed (${_rc}):\n${_out}")
  endif()
endforeach()

file(MAKE_DIRECTORY ${CPACK_RIG_DH_OUT})
foreach(_f postinst prerm postrm conffiles)
  if(NOT EXISTS ${_pkg}/DEBIAN/${_f})
    message(FATAL_ERROR "debhelper made no ${_f} (see ${_log})")
  endif()
  file(COPY ${_pkg}/DEBIAN/${_f} DESTINATION ${CPACK_RIG_DH_OUT})
  if(NOT _f STREQUAL "conffiles")
    execute_process(COMMAND sh -n ${_pkg}/DEBIAN/${_f} ERROR_VARIABLE _err RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "the ${_f} debhelper made is no valid shell script:\n${_err}")
    endif()
  endif()
endforeach()

# ${misc:Depends} joins the package's own Depends (shlibdeps adds the
# libraries after both).
set(_misc_Depends "")
set(_misc_Pre-Depends "")
if(EXISTS ${_dir}/debian/rigscout.substvars)
  file(STRINGS ${_dir}/debian/rigscout.substvars _vars)
  foreach(_line IN LISTS _vars)
    if(_line MATCHES "^misc:(Depends|Pre-Depends)=(.*)$")
      set(_misc_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    endif()
  endforeach()
endif()
foreach(_field Depends Pre-Depends)
  string(REPLACE "-" "" _var ${_field})
  string(TOUPPER ${_var} _var)
  set(_var CPACK_DEBIAN_RIGSCOUT_PACKAGE_${_var})
  if(NOT _misc_${_field} STREQUAL "")
    if(${_var})
      set(${_var} "${${_var}}, ${_misc_${_field}}")
    else()
      set(${_var} "${_misc_${_field}}")
    endif()
  endif()
endforeach()
message(STATUS "rigscout: maintainer scripts by debhelper; misc:Depends: ${_misc_Depends}")
