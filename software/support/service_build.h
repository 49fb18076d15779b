#pragma once

// The service build may flash units whose identity block is blank; this is the user build.
constexpr bool have_service_build()
{
    return false;
}
