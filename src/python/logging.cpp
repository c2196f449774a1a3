// Python class logging with its enums level and channel: static functions over the engine's channels.
#include "bindings.hpp"
#include "runtime/logging.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <string>

namespace {

using Level = spdlog::level::level_enum;

// The enums take any int (logging.channel(7)); a channel names a slot of a fixed table, so an
// unknown one must never reach the engine.
Logging::Channel checked(Logging::Channel channel) {
  if (channel < Logging::General || channel > Logging::User)
    throw std::invalid_argument(fmt::format("Invalid logging channel: {}", static_cast<int>(channel)));
  return channel;
}

Level checked(Level level) {
  if (level < spdlog::level::trace || level > spdlog::level::off)
    throw std::invalid_argument(fmt::format("Invalid logging level: {}", static_cast<int>(level)));
  return level;
}

// One message function: the text goes through "{}" so that braces in it stay as they are.
template <Level level>
void log_message(const std::string& message, Logging::Channel channel) {
  Logging::log(checked(channel), level, "{}", message);
}

}  // namespace

void register_logging(py::module_& m) {
  py::classh<Logging> cls(m, "logging");

  py::enum_<Level>(cls, "level")
      .value("debug", spdlog::level::debug)
      .value("info", spdlog::level::info)
      .value("warn", spdlog::level::warn)
      .value("err", spdlog::level::err)
      .value("critical", spdlog::level::critical)
      .value("off", spdlog::level::off);

  py::enum_<Logging::Channel>(cls, "channel")
      .value("general", Logging::General)
      .value("resources", Logging::Resources)
      .value("user", Logging::User);

  const auto general = py::arg("channel") = Logging::General;
  cls.def_static(
         "initialize",
         [](const std::string& log_filepath, Level initial_level) {
           Logging::initialize(log_filepath, checked(initial_level));
         },
         py::arg("log_filepath") = std::string(), py::arg("initial_level") = spdlog::level::info,
         "This method must be called prior to any use of the class")
      .def_static("enable_file", &Logging::enableFile)
      .def_static("disable_file", &Logging::disableFile)
      .def_static("enable_console", &Logging::enableConsole)
      .def_static("disable_console", &Logging::disableConsole)
      .def_static(
          "set_level",
          [](Level level, Logging::Channel channel) { Logging::setLevel(checked(channel), checked(level)); },
          py::arg("level"), general)
      .def_static("debug", &log_message<spdlog::level::debug>, py::arg("message"), general)
      .def_static("info", &log_message<spdlog::level::info>, py::arg("message"), general)
      .def_static("warn", &log_message<spdlog::level::warn>, py::arg("message"), general)
      .def_static("error", &log_message<spdlog::level::err>, py::arg("message"), general)
      .def_static("critical", &log_message<spdlog::level::critical>, py::arg("message"), general);
}
