# The floors of src/, lowest first: where a module may go, and what it may use. A module (a
# directory below src/ with a CMakeLists.txt) links and includes only modules of its own floor
# and of the floors below it; a link or an include that reaches a higher floor, a link cycle, and
# an include of a library the target does not link fail the build (cmake/check_layers.cmake).
#
# Each row is "<floor>: <directories>". A directory stands for itself and the modules below it,
# the longest entry that holds a module wins; "*/cli" is every module's commands directory. A
# new module goes on the lowest floor whose modules it needs, and gets a row entry here (a module
# on no floor fails the build).
#
#   common       small helpers with Python text and number semantics
#   net          the HTTP client
#   environment  processes, host and GPU readings, the project configuration's reads
#   services     what the features build on: check records and registries, the trust registry,
#                credentials, display formatting, GPU profiles, topology, the provider registry
#                and its shared tables, the visit analytics library
#   features     what the commands run: qualification, fleet reports, doctor, node agent, hosted
#                service, monitoring, recovery, exporter, integrations, collectives, console,
#                orchestrator plug-in, the providers, Slurm
#   commands     the front-end toolkit (src/cli) and each module's cli/
#   app          the program: the command list and main()
set(CORVANE_FLOORS
    "common: src/common"
    "net: src/net"
    "environment: src/environment"
    "services: src/analytics src/checks src/config src/display src/profiles src/providers/base src/providers/catalog src/providers/region src/registry src/topology"
    "features: src/collectives src/console src/doctor src/exporter src/fleet src/hosted src/integrations src/monitoring src/node_agent src/orchestrator_plugin src/providers src/qualification src/recovery src/slurm"
    "commands: src/cli */cli"
    "app: src/app")

# Links and includes across the floors, each "<from>><to>" with its reason:
# - the provider detection in src/environment reads the provider registry of src/providers/base
#   (which profile matches this host) to name the provider it detects;
# - the console without the screen library implements the full-screen console's header with a
#   run_console that reports the library missing (the header is fullscreen.cpp's otherwise).
set(CORVANE_FLOOR_EXCEPTIONS
    "corvane_environment>corvane_providers_base"
    "src/environment/detection.cpp>providers/base/registry.hpp"
    "src/console/fullscreen_unavailable.cpp>console/fullscreen.hpp")
