// The per-program texts that the core prints; the fuzz targets link the
// core in-process.
#include "cgi.h"

const char kVersionString[] = "quorvel ver.1.5 staff version ";
const char kCgiName[] = "quorvel.cgi";
