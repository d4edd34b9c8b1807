# ThreadSanitizer over our code and GoogleTest (built here with these flags).
# The Go runtime of the overlay library is not instrumented: Go's race
# detector brings a ThreadSanitizer runtime of its own that can't be linked
# beside GCC's, so races inside Go are found by Go's tests (go test -race).
add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
add_link_options(-fsanitize=thread)
# Asio's fenced blocks are std::atomic_thread_fence, which ThreadSanitizer
# can't model (GCC warns for each one). Its handlers pass between threads
# through its scheduler's mutex, which ThreadSanitizer does see.
add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)

# Every program built here carries the run-time options and the suppressions,
# so a test program behaves the same under CTest, at test discovery and when
# run by hand. TSAN_OPTIONS still adds to them or overrides them.
add_library(tv_thread_sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/thread_sanitizer_defaults.cpp)
target_compile_definitions(tv_thread_sanitizer_defaults PRIVATE
  TV_TSAN_SUPPRESSIONS_FILE="${CMAKE_CURRENT_LIST_DIR}/thread_sanitizer.supp")
link_libraries(tv_thread_sanitizer_defaults)
