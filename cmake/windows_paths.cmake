# azd_windows_path(OUT PATH): PATH as a Windows program run by the tests sees
# it. A cross build runs them under Wine, whose drive Z: is the host's root;
# a native Windows build has Windows paths already.
function(azd_windows_path out path)
  if(CMAKE_HOST_WIN32)
    file(TO_NATIVE_PATH "${path}" native)
  else()
    string(REPLACE "/" "\\" native "Z:${path}")
  endif()
  set(${out} "${native}" PARENT_SCOPE)
endfunction()
