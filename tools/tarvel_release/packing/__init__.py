"""What pack builds: payload forms, the setup program, .res files, its last steps on the image."""
