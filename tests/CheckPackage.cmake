# Makes the release zip as a user's download, unpacks it and checks what is inside.
# Run by ctest with -DBUILD=<build folder> -DVERSION=<project version> -DSOURCE=<source folder>.
set(out ${BUILD}/package-test)
file(REMOVE_RECURSE ${out})
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} --config ${BUILD}/CPackConfig.cmake -B ${out}
  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${log}")
endif()
set(name Quillon-${VERSION}-win32)
set(zip ${out}/${name}.zip)
if(NOT EXISTS ${zip})
  message(FATAL_ERROR "no ${name}.zip in ${out}")
endif()

file(MAKE_DIRECTORY ${out}/unpacked)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${out}/unpacked
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${zip}")
endif()
file(GLOB_RECURSE files RELATIVE ${out}/unpacked ${out}/unpacked/*)
list(SORT files)
set(want ${name}/CHANGES.txt ${name}/LICENSE ${name}/Quillon.ae ${name}/README.txt ${name}/quillon-dsp.exe
  ${name}/quillon-host.exe
  ${name}/stereo_width.dll)
list(SORT want)
if(NOT files STREQUAL want)
  message(FATAL_ERROR "the archive holds\n  ${files}\nnot\n  ${want}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${out}/unpacked/${name}/Quillon.ae
  ${BUILD}/bin/Quillon.ae RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "the archive's Quillon.ae differs from the built one")
endif()

file(READ ${out}/unpacked/${name}/README.txt readme)
foreach(part "Quillon ${VERSION}" "Installing" "Choosing a DSP" "What is saved with your project"
    "DSPs that hold audio back" "DSPs that crash" "Known limits" "Several effects"
    "Reporting a problem")
  string(FIND "${readme}" "${part}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.txt says nothing of \"${part}\"")
  endif()
endforeach()
# The list of changes: the source's CHANGES.md, whose newest entry, the first version heading,
# is the version the zip is named for.
file(READ ${out}/unpacked/${name}/CHANGES.txt changes)
file(READ ${SOURCE}/CHANGES.md changes_md)
string(REPLACE "\r\n" "\n" changes_lf "${changes}")
if(NOT changes_lf STREQUAL changes_md)
  message(FATAL_ERROR "the archive's CHANGES.txt is not CHANGES.md")
endif()
string(REGEX MATCH "\n## ([0-9][0-9.]*)" newest "${changes_md}")
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "CHANGES.md's newest entry is \"${CMAKE_MATCH_1}\", not ${VERSION}")
endif()

file(READ ${out}/unpacked/${name}/LICENSE license)
string(FIND "${license}" "Copyright (c) 2026 The Quillon authors" at)
if(at EQUAL -1)
  message(FATAL_ERROR "LICENSE is not the project's MIT licence")
endif()
message(STATUS "${name}.zip: ${files}")
