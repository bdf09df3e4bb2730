# Files that name the directory they are installed in: @ZEL_INSTALL_DIR@ in
# the source becomes the absolute install prefix when `cmake --install` runs
# (the prefix given there, else CMAKE_INSTALL_PREFIX; DESTDIR is not part of
# the path written, as the files are read where they are finally put).
set(ZEL_INSTALL_PATH_SOURCES
    "${CMAKE_SOURCE_DIR}/dist/zelagent.conf|OWNER_READ OWNER_WRITE"
    "${CMAKE_SOURCE_DIR}/dist/zelevent.sh|OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE")
foreach(entry IN LISTS ZEL_INSTALL_PATH_SOURCES)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 source)
  list(GET parts 1 permissions)
  get_filename_component(name "${source}" NAME)
  set(generated "${CMAKE_BINARY_DIR}/install-paths/${name}")
  install(CODE "
    get_filename_component(_zel_dir \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
    file(READ \"${source}\" _zel_text)
    string(REPLACE \"@ZEL_INSTALL_DIR@\" \"\${_zel_dir}\" _zel_text \"\${_zel_text}\")
    file(WRITE \"${generated}\" \"\${_zel_text}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}\" TYPE FILE
         PERMISSIONS ${permissions} FILES \"${generated}\")")
endforeach()
