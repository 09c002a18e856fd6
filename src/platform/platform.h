// OS services vantor needs beyond Asio and the standard library, one header a concern; a file
// includes the ones it uses. One implementation per platform (posix/ and windows/, a file of
// each name); CMake compiles one set. Every function is thread-safe.
#pragma once

#include "platform/console.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/poller.h"
#include "platform/process.h"
#include "platform/resolver.h"
#include "platform/sockets.h"
#include "platform/splicer.h"
#include "platform/threads.h"
