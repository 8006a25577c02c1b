"""PE images: reading headers and resources, writing an image with its resource section, the checksum, and the properties a release engineer checks."""
