#pragma once

// quorvel-upgrade-cli from its command line to its exit code (CliExit).
int run_cli(int argc, char** argv);
