#include "server/plugins/lua_api.h"

namespace orvane {

// `handlers` and the captured library functions are locals of this chunk: plugin code can
// neither reach the handler lists nor break the dispatcher by replacing a global.
const std::string_view PLUGIN_PRELUDE = R"lua(
local handlers = {}
local type, tostring, ipairs, pcall, error = type, tostring, ipairs, pcall, error
local log = log
-- Tells the host that a handler failed, so what the call left of a transaction is rolled back.
local handler_failed = __handler_failed
__handler_failed = nil

local function add(event, fn)
  local list = handlers[event]
  if list == nil then
    list = {}
    handlers[event] = list
  end
  list[#list + 1] = fn
end

function on(event, fn)
  if type(event) ~= "string" or type(fn) ~= "function" then
    error("on(event, function)", 2)
  end
  add(event, fn)
end

function onNet(name, fn)
  if type(fn) ~= "function" then
    error("on(event, function)", 2)
  end
  add("net:" .. tostring(name), fn)
end

function __fire(event, ...)
  local list = handlers[event]
  if list == nil then
    return false
  end
  for _, fn in ipairs(list) do
    local ok, err = pcall(fn, ...)
    if not ok then
      handler_failed()
      log("error in " .. event .. ": " .. tostring(err))
    end
  end
  return true
end

dofile = nil
loadfile = nil
)lua";

}  // namespace orvane
