# The NuGet package dotnet/Quorvan.<version>.nupkg, made by the 64-bit Windows tree (target quorvan_nuget,
# part of ALL when the Linux library is there), laid out as nuget pack lays one out:
#   Quorvan.nuspec, [Content_Types].xml, _rels/.rels
#   lib/netstandard2.0/Quorvan.dll, Quorvan.xml     (and the same in lib/net45/)
#   build/net45/Quorvan.targets                       (.NET Framework: copies the DLLs to x86\ and x64\)
#   runtimes/win-x86/native/Quorvandll.dll, quorvan.dll, quorvan_net.dll, ddsc.dll  (the 32-bit tree's,
#                                                                                    QUORVAN_SDK_X86_BUILD)
#   runtimes/win-x64/native/Quorvandll.dll, quorvan.dll, quorvan_net.dll, ddsc.dll  (this tree's)
#   runtimes/linux-x64/native/libQuorvandll.so, libquorvan.so (the Linux tree's, QUORVAN_DOTNET_LINUX_BUILD)
# quorvan.dll and libquorvan.so (the handle API) when this tree builds quorvan.dll; quorvan_net.dll (the
# network library, which quorvan.dll loads from its own folder) and ddsc.dll (Cyclone DDS,
# cmake/QuorvanDDS.cmake, which quorvan_net.dll loads from its own) for the Windows runtimes alone.

set(QUORVAN_DOTNET_LINUX_BUILD "" CACHE PATH
    "64-bit Windows build: the Linux build tree whose libraries the NuGet package holds for linux-x64")

# The native libraries, by the name DllImport gives them, with this tree's target of each.
set(natives Quorvandll)
set(native_targets Quorvandll)
if(TARGET quorvan_dll)
  list(APPEND natives quorvan)
  list(APPEND native_targets quorvan_dll)
endif()
foreach(name IN LISTS natives)
  set(linux_library ${QUORVAN_DOTNET_LINUX_BUILD}/lib/lib${name}.so)
  if(NOT QUORVAN_DOTNET_LINUX_BUILD OR NOT EXISTS ${linux_library})
    message(STATUS "no NuGet package: it holds the Linux libraries too, and there is no ${linux_library} "
                   "(build the linux preset, then configure this tree again)")
    return()
  endif()
endforeach()

set(source ${CMAKE_CURRENT_SOURCE_DIR}/nuget)
set(stage ${out}/nuget)
set(nupkg ${out}/Quorvan.${PROJECT_VERSION}.nupkg)
# The package format names its manifest <id>.nuspec inside the package.
configure_file(${source}/Quorvan.manifest.xml.in ${out}/Quorvan.nuspec @ONLY)
find_program(QUORVAN_HOST_STRIP NAMES strip)

# Files alone, no folder entries, as nuget pack writes them.
set(entries "[Content_Types].xml" _rels/.rels Quorvan.nuspec lib/netstandard2.0/Quorvan.dll
    lib/netstandard2.0/Quorvan.xml lib/net45/Quorvan.dll lib/net45/Quorvan.xml build/net45/Quorvan.targets)
set(copy_natives)
set(native_depends)
foreach(name target IN ZIP_LISTS natives native_targets)
  set(x86 runtimes/win-x86/native/${name}.dll)
  set(x64 runtimes/win-x64/native/${name}.dll)
  set(linux runtimes/linux-x64/native/lib${name}.so)
  list(APPEND entries ${x86} ${x64} ${linux})
  list(APPEND copy_natives
    COMMAND ${CMAKE_COMMAND} -E copy ${QUORVAN_SDK_X86_BUILD}/bin/${name}.dll ${stage}/${x86}
    COMMAND ${CMAKE_STRIP} --strip-debug ${stage}/${x86}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${stage}/${x64}
    COMMAND ${CMAKE_STRIP} --strip-debug ${stage}/${x64}
    COMMAND ${CMAKE_COMMAND} -E copy ${QUORVAN_DOTNET_LINUX_BUILD}/lib/lib${name}.so ${stage}/${linux})
  if(QUORVAN_HOST_STRIP)
    list(APPEND copy_natives COMMAND ${QUORVAN_HOST_STRIP} --strip-debug ${stage}/${linux})
  endif()
  list(APPEND native_depends ${target} ${QUORVAN_SDK_X86_BUILD}/bin/${name}.dll
       ${QUORVAN_DOTNET_LINUX_BUILD}/lib/lib${name}.so)
endforeach()
set(windows_natives)
if(QUORVAN_DDS_FOUND)
  list(APPEND windows_natives quorvan_net ddsc)
  set(windows_native_files $<TARGET_FILE:quorvan_net> ${QUORVAN_DDS_RUNTIME})
  foreach(name x64_file IN ZIP_LISTS windows_natives windows_native_files)
    set(x86 runtimes/win-x86/native/${name}.dll)
    set(x64 runtimes/win-x64/native/${name}.dll)
    list(APPEND entries ${x86} ${x64})
    list(APPEND copy_natives
      COMMAND ${CMAKE_COMMAND} -E copy ${QUORVAN_SDK_X86_BUILD}/bin/${name}.dll ${stage}/${x86}
      COMMAND ${CMAKE_STRIP} --strip-debug ${stage}/${x86}
      COMMAND ${CMAKE_COMMAND} -E copy ${x64_file} ${stage}/${x64}
      COMMAND ${CMAKE_STRIP} --strip-debug ${stage}/${x64})
    list(APPEND native_depends ${QUORVAN_SDK_X86_BUILD}/bin/${name}.dll)
  endforeach()
  list(APPEND native_depends quorvan_net cyclonedds_build ${QUORVAN_DDS_RUNTIME})
endif()
add_custom_command(
  OUTPUT ${nupkg}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage} ${nupkg}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/_rels ${stage}/lib/netstandard2.0 ${stage}/lib/net45
          ${stage}/build/net45 ${stage}/runtimes/win-x86/native ${stage}/runtimes/win-x64/native
          ${stage}/runtimes/linux-x64/native
  COMMAND ${CMAKE_COMMAND} -E copy ${source}/[Content_Types].xml ${out}/Quorvan.nuspec ${stage}
  COMMAND ${CMAKE_COMMAND} -E copy ${source}/rels.xml ${stage}/_rels/.rels
  COMMAND ${CMAKE_COMMAND} -E copy ${out}/Quorvan.dll ${out}/Quorvan.xml ${stage}/lib/netstandard2.0
  COMMAND ${CMAKE_COMMAND} -E copy ${out}/Quorvan.dll ${out}/Quorvan.xml ${stage}/lib/net45
  COMMAND ${CMAKE_COMMAND} -E copy ${source}/Quorvan.targets ${stage}/build/net45
  ${copy_natives}
  COMMAND ${CMAKE_COMMAND} -E chdir ${stage} ${CMAKE_COMMAND} -E tar cf ${nupkg} --format=zip ${entries}
  DEPENDS ${out}/Quorvan.dll ${out}/Quorvan.xml ${out}/Quorvan.nuspec ${source}/Quorvan.targets
          ${source}/[Content_Types].xml ${source}/rels.xml ${native_depends}
  COMMENT "Making the NuGet package dotnet/Quorvan.${PROJECT_VERSION}.nupkg"
  VERBATIM)
add_custom_target(quorvan_nuget ALL DEPENDS ${nupkg})
add_dependencies(quorvan_dotnet_all quorvan_nuget)

if(QUORVAN_TESTS)
  list(JOIN natives , natives_option)
  list(JOIN windows_natives , windows_natives_option)
  add_test(NAME dotnet.package
           COMMAND ${run_tests} package nupkg=${nupkg} version=${PROJECT_VERSION} natives=${natives_option}
                   windows_natives=${windows_natives_option})
  set_tests_properties(dotnet.package PROPERTIES LABELS dotnet)
endif()
