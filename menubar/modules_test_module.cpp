// A stand-in for an application module of another build (a half-done
// upgrade), for the tests of the program's files.
extern "C" __attribute__((visibility("default"))) const char* ovrin_app_version() { return "0.0.0-other"; }
extern "C" __attribute__((visibility("default"))) int ovrin_app_main(const char*, const char*, int, char**) {
  return 99;
}
