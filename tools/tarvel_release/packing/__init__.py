"""What pack builds an installer from: the payload forms, the setup program, resource files, and its last steps on the image."""
