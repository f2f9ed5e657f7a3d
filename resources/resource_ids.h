/* Resource ids shared by the resource script and the programs. */
#ifndef TARNVEX_RESOURCE_IDS_H
#define TARNVEX_RESOURCE_IDS_H

/* Icon group of the programs, with 256, 64, 48, 32, 24 and 16 pixel images. */
#define TX_IDI_PROGRAM 1

/* The tray's two 64 x 64 PNG pictures (RCDATA). */
#define TX_IDR_TRAY_ACTIVE 10
#define TX_IDR_TRAY_IDLE 11

/* Dialogs: manager, Nearby invitation, connect to viewer. */
#define TX_IDD_MANAGER 100
#define TX_IDD_INVITATION 110
#define TX_IDD_CONNECT 120

#endif
