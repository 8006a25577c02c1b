"""Authenticode read and built from its structure: the ASN.1 types a PE
signature holds beside CMS (structures), and the image's own digest
(image_digest)."""
