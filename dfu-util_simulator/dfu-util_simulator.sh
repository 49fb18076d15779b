#!/bin/sh
# Answers in place of dfu-util: the simulator program beside this script, which runs the dfu-util beside it over the
# virtual unit there. The tool and its users start the simulator by this name on every system but Windows, where
# they start dfu-util_simulator.exe itself.
#
#   dfu-util_simulator.sh [--dfu-util-command WORD] [--fast-progress] [dfu-util arguments...]
#
# WORD is the command the caller stands it in for:
#   version, list, upload_OTP, upload_FW, download_FW   run dfu-util with the remaining arguments
#   setup_prepared_config NAME                          load the named configuration into the state directory
#   list_prepared_configs                               print the names of the configurations
# Without --dfu-util-command the remaining arguments go to dfu-util as they are. README.md tells the rest.
exec "$(dirname "$0")/dfu-util_simulator" "$@"
