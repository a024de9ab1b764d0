// shortener: a link-shortening web service. See README.md.
#include "service.h"

int main() { return shortener::Main(); }
