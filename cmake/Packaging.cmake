# Two Debian packages from one build: blockferry-agent (the agent in
# /opt/blockferry, where it keeps its ledger and settings beside itself) and
# blockferry-server (the server, its systemd unit, its options file and man
# page). `cpack -G DEB` in the build tree, or scripts/package.sh, makes both.
set(BF_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(BF_GENERATED ${CMAKE_BINARY_DIR}/packaging)

# Changelogs and man pages are shipped compressed, without timestamps. The
# packages are native (no Debian revision), so the changelog is changelog.gz.
function(bf_gzip_file input output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -n -9 -c ${input} > ${output}
    DEPENDS ${input} VERBATIM)
endfunction()

foreach(pkg blockferry-agent blockferry-server)
  set(PACKAGE ${pkg})
  set(VERSION ${PROJECT_VERSION})
  configure_file(${BF_PACKAGING_DIR}/changelog.in ${BF_GENERATED}/${pkg}/changelog @ONLY)
  bf_gzip_file(${BF_GENERATED}/${pkg}/changelog ${BF_GENERATED}/${pkg}/changelog.gz)
endforeach()

find_program(HELP2MAN help2man)
set(bf_package_files
  ${BF_GENERATED}/blockferry-agent/changelog.gz
  ${BF_GENERATED}/blockferry-server/changelog.gz)
if(HELP2MAN)
  # The man page is made from --help and --version, so it never drifts from them.
  add_custom_command(OUTPUT ${BF_GENERATED}/blockferry-server.1
    COMMAND ${HELP2MAN} --no-info --section=1 --no-discard-stderr
            --name=blockferry\ replication\ server
            --include=${BF_PACKAGING_DIR}/server/blockferry-server.h2m
            --output=${BF_GENERATED}/blockferry-server.1 $<TARGET_FILE:blockferry-server>
    DEPENDS blockferry-server ${BF_PACKAGING_DIR}/server/blockferry-server.h2m VERBATIM)
  bf_gzip_file(${BF_GENERATED}/blockferry-server.1 ${BF_GENERATED}/blockferry-server.1.gz)
  list(APPEND bf_package_files ${BF_GENERATED}/blockferry-server.1.gz)
  install(FILES ${BF_GENERATED}/blockferry-server.1.gz DESTINATION usr/share/man/man1
          COMPONENT server)
endif()
add_custom_target(bf_package_files ALL DEPENDS ${bf_package_files})

# Agent package.
install(TARGETS blockferry RUNTIME DESTINATION opt/blockferry COMPONENT agent)
install(FILES ${BF_PACKAGING_DIR}/copyright ${BF_GENERATED}/blockferry-agent/changelog.gz
              ${BF_PACKAGING_DIR}/agent/README.Debian
        DESTINATION usr/share/doc/blockferry-agent COMPONENT agent)
install(FILES ${BF_PACKAGING_DIR}/agent/lintian-overrides
        DESTINATION usr/share/lintian/overrides RENAME blockferry-agent COMPONENT agent)

# Server package.
install(TARGETS blockferry-server RUNTIME DESTINATION usr/bin COMPONENT server)
install(FILES ${BF_PACKAGING_DIR}/server/blockferry-server.service
        DESTINATION lib/systemd/system COMPONENT server)
install(FILES ${BF_PACKAGING_DIR}/server/blockferry-server.default
        DESTINATION etc/default RENAME blockferry-server COMPONENT server)
install(FILES ${BF_PACKAGING_DIR}/copyright ${BF_GENERATED}/blockferry-server/changelog.gz
        DESTINATION usr/share/doc/blockferry-server COMPONENT server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME blockferry)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_CONTACT "blockferry maintainers <maintainers@blockferry.invalid>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_AGENT_PACKAGE_NAME blockferry-agent)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME blockferry-server)
set(CPACK_COMPONENT_AGENT_DESCRIPTION
    "block-level disk replication agent\nThe agent copies the disks of a Linux machine, block by block, to a\nblockferry replication server. Mounted volumes are read through\npoint-in-time snapshots; blocks the server already holds are skipped.")
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "block-level disk replication server\nThe server receives what blockferry agents send and keeps one image per\ndisk of each agent, acknowledging every block once it is written.")
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
# lsblk (util-linux) and fdisk place the volumes; dmsetup places logical
# volumes; make, gcc and xargs (findutils) build the snapshot module (checked
# by "blockferry check"). util-linux and findutils are essential packages,
# which Debian policy says are not declared.
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "fdisk")
set(CPACK_DEBIAN_AGENT_PACKAGE_RECOMMENDS "dmsetup, make, gcc")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${BF_PACKAGING_DIR}/server/postinst ${BF_PACKAGING_DIR}/server/postrm
    ${BF_PACKAGING_DIR}/server/conffiles)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
