/*
 * Scales by plain division: 120 logical dpi wants a window scale of 1.25.
 */
#include "gui/screen_scaling.h"

void prepare_screen_scaling() { }

double wanted_window_scale(double logical_dpi_x)
{
    return logical_dpi_x / 96.0;
}

double layout_pixel_factor(double physical_dpi)
{
    return physical_dpi / 110.0;
}
