"""PE images: headers, resources, the checksum, writing an image, and its properties."""
