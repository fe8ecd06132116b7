function(velmora_enable_sanitizers target)
  if(VELMORA_SANITIZE AND VELMORA_TSAN)
    message(FATAL_ERROR "VELMORA_SANITIZE and VELMORA_TSAN cannot be combined")
  endif()
  if(VELMORA_SANITIZE)
    target_compile_options(${target} INTERFACE
      -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} INTERFACE -fsanitize=address,undefined)
  endif()
  if(VELMORA_FUZZ)
    # Coverage for libFuzzer in all code; the fuzzer's main is linked into
    # the fuzz targets only.
    target_compile_options(${target} INTERFACE -fsanitize=fuzzer-no-link)
  endif()
  if(VELMORA_TSAN)
    # -Wno-tsan: g++ warns that TSan does not model the fences Asio uses;
    # Asio's handler hand-offs also go through mutexes, which it does model.
    target_compile_options(${target} INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
    target_link_options(${target} INTERFACE -fsanitize=thread)
  endif()
endfunction()
