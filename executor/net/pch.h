// Asio and Beast, compiled once for the network layer and the code that
// drives it (accounts, tests): a file including them costs 15-20 s of
// compiler time on its own, about 4 s with them precompiled.
#pragma once
#include "executor/core/pch.h"
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
