#include "gui/screen_scaling.h"

void prepare_screen_scaling() { }

double wanted_window_scale(double)
{
    // The platform scales the whole window for its screen by itself.
    return 1.0;
}

double layout_pixel_factor(double physical_dpi)
{
    return physical_dpi / 110.0;
}
