# cmake --install <build dir> [--prefix P]: streamd, speaker-console and
# speaker-cli into <bindir>, the decoder module into <libdir>/streamd.
#
# CMake makes missing directories with the installing user's umask applied;
# the directories that this install makes are set to 0755 afterwards, so that
# the daemon (which refuses a module in a directory that others may write to)
# and every user can use them whatever the umask was. Directories that existed
# before are left as they are.
set(streamd_install_dirs "${CMAKE_INSTALL_BINDIR}" "${CMAKE_INSTALL_LIBDIR}/streamd")
install(CODE "set(streamd_install_dirs \"${streamd_install_dirs}\")")
install(CODE [[
  set(streamd_made_dirs "")
  foreach(relative IN LISTS streamd_install_dirs)
    cmake_path(ABSOLUTE_PATH relative BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE OUTPUT_VARIABLE dir)
    set(dir "$ENV{DESTDIR}${dir}")
    while(NOT EXISTS "${dir}")
      list(APPEND streamd_made_dirs "${dir}")
      cmake_path(GET dir PARENT_PATH dir)
    endwhile()
  endforeach()
]])

install(TARGETS streamd speaker-console speaker-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quarn_ffmpeg_decode LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/streamd)

install(CODE [[
  if(streamd_made_dirs)
    list(REMOVE_DUPLICATES streamd_made_dirs)
    file(CHMOD ${streamd_made_dirs}
      DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
]])
