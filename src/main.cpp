/*
 * Hands the process over to AppKit's application loop and returns its result.
 */
#include <AppKit/NSApplication.h>

int main(int argc, char **argv) { return NSApplicationMain(argc, argv); }
