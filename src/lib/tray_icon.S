/* The tray icon's PNG bytes, embedded as constant data. */
  .section .rodata
  .balign 16
  .global tavro_tray_icon_png_start
  .global tavro_tray_icon_png_end
tavro_tray_icon_png_start:
  .incbin "tray.png"
tavro_tray_icon_png_end:
  .section .note.GNU-stack,"",@progbits
