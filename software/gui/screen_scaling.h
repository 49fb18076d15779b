#pragma once

// How the window follows the resolution of its screen, where the platforms differ: one file per platform
// (screen_scaling_<platform>.cpp), chosen by the build.

// Called before the application object is made. Windows gives each screen a scale of its own (100 %, 125 %, 150 %
// ...) and lets the user change it and move the window between screens: there Qt scales the window, its geometry and
// its fonts by the scale of the screen it is on, to the percent, and follows each change; the window's own scale is
// then 1 at any resolution (Qt reports 96 dpi and scales the rest), unless it must shrink to fit. Elsewhere the
// window takes its scale from the screen's resolution itself, and nothing is done here.
void prepare_screen_scaling();

// The scale the window wants on a screen of this logical horizontal resolution, before it is fitted into the screen:
// 1.0 on macOS, elsewhere the resolution relative to 96 dpi.
double wanted_window_scale(double logical_dpi_x);

// What a layout's pixel size is multiplied by on a screen of this physical resolution: the sizes are given for a
// 110 dpi screen, and drawn 1.3 times larger on Windows.
double layout_pixel_factor(double physical_dpi);
