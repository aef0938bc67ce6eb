function(kb_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(KB_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(KB_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KB_TSAN)
  # TSan cannot model Asio's handler fences (-Wtsan); the scheduler's mutex
  # already orders a handler's memory, and TSan sees that.
  add_compile_definitions(ASIO_DISABLE_FENCED_BLOCK)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(KB_FUZZ)
  # Every object is instrumented for coverage; each target links libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=fuzzer,address,undefined)
endif()
