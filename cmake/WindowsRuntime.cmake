# On Windows the compiler's own runtime (libgcc, libstdc++, winpthread) is
# linked into every executable, so tcpsink.exe runs on a clean Windows with
# nothing but the DLLs the system ships.
if(MINGW)
  add_link_options(-static)
endif()
