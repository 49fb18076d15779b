# Copies the raw firmware image that the build was given into the embedded files, once it is known to fit the flash
# of the product it is for: the write, the read-back and the simulated units all take the image to lie inside it.
#   cmake -DIMAGE=<image> -DOUTPUT=<file> -DFLASH_BYTES=<n> -P copy_firmware_image.cmake
file(SIZE "${IMAGE}" size)
if(size EQUAL 0)
  message(FATAL_ERROR "The firmware image ${IMAGE} is empty: name the raw image with -DQUORVEL_FIRMWARE_BIN=<path>")
endif()
if(size GREATER FLASH_BYTES)
  message(FATAL_ERROR "The firmware image ${IMAGE} holds ${size} bytes, more than the ${FLASH_BYTES} bytes of the "
    "flash of the product it is for: it cannot be written into the unit. Name the raw image for 0x08000000 with "
    "-DQUORVEL_FIRMWARE_BIN=<path>")
endif()
file(COPY_FILE "${IMAGE}" "${OUTPUT}")
