; The sepia-tone cases GIMP runs in one start, for gimp_test.py. Each case
; writes its image as a GIMP pattern (the drawable's 8-bit bytes behind a
; short header, written by GIMP itself without starting a plug-in, colour
; under transparent pixels kept) or tells its outcome with gimp-message,
; which batch mode prints on stderr.

; Each file is loaded once; every case works on a duplicate of it.
(define loaded '())
(define (load-image file)
  (let ((known (assoc file loaded)))
    (if (not known)
        (begin
          (set! known (cons file (car (gimp-file-load RUN-NONINTERACTIVE file file))))
          (set! loaded (cons known loaded))))
    (car (gimp-image-duplicate (cdr known)))))

(define (save-image image out)
  (let ((drawable (car (gimp-image-get-active-drawable image))))
    (file-pat-save RUN-NONINTERACTIVE image drawable out out "sepia-tone test")
    (gimp-image-delete image)))

(define (tone image preset amount)
  (plug-in-sepia-tone RUN-NONINTERACTIVE image
                      (car (gimp-image-get-active-drawable image)) preset amount))

; The whole layer.
(define (tone-file in out preset amount)
  (let ((image (load-image in)))
    (tone image preset amount)
    (save-image image out)))

; A rectangular selection only.
(define (tone-selection in out preset amount x y w h)
  (let ((image (load-image in)))
    (gimp-image-select-rectangle image CHANNEL-OP-REPLACE x y w h)
    (tone image preset amount)
    (gimp-selection-none image)
    (save-image image out)))

; At another precision, then back to 8 bits.
(define (tone-at-precision in out precision preset amount)
  (let ((image (load-image in)))
    (gimp-image-convert-precision image precision)
    (tone image preset amount)
    (gimp-image-convert-precision image PRECISION-U8-GAMMA)
    (save-image image out)))

(define (tell name outcome)
  (gimp-message (string-append "case " name ": " outcome)))

; A call that must fail; the image is saved afterwards to show it unchanged.
(define (refused name in out preset amount)
  (let ((image (load-image in)))
    (tell name (if (catch #f (tone image preset amount) #t) "accepted" "refused"))
    (save-image image out)))

; Another item than an RGB layer must be refused.
(define (refused-item name in what)
  (let* ((image (load-image in))
         (item (cond ((eq? what 'channel)
                      (car (gimp-channel-new image 8 8 "channel" 50 '(0 0 0))))
                     ((eq? what 'group) (car (gimp-layer-group-new image)))
                     (else 98765))))  ; an ID no item has
    (cond ((eq? what 'channel) (gimp-image-insert-channel image item 0 0))
          ((eq? what 'group) (gimp-image-insert-layer image item 0 0)))
    (tell name (if (catch #f (plug-in-sepia-tone RUN-NONINTERACTIVE image item 0 100) #t)
                   "accepted" "refused"))
    (gimp-image-delete image)))

; A run with the last values, `data` stored as the plug-in stores them.
(define (tone-last in out data)
  (gimp-procedural-db-set-data "plug-in-sepia-tone" (vector-length data) data)
  (let ((image (load-image in)))
    (plug-in-sepia-tone RUN-WITH-LAST-VALS image
                        (car (gimp-image-get-active-drawable image)) 0 0)
    (save-image image out)))

; An unknown run mode must be refused.
(define (refused-mode name in mode)
  (let ((image (load-image in)))
    (tell name (if (catch #f (plug-in-sepia-tone mode image
                                                 (car (gimp-image-get-active-drawable image))
                                                 0 100) #t)
                   "accepted" "refused"))
    (gimp-image-delete image)))

; A drawable of another kind than RGB must be refused.
(define (refused-kind name image-type layer-type)
  (let* ((image (car (gimp-image-new 8 8 image-type)))
         (layer (car (gimp-layer-new image 8 8 layer-type "layer" 100 LAYER-MODE-NORMAL))))
    (gimp-image-insert-layer image layer 0 0)
    (tell name (if (catch #f (tone image 0 100) #t) "accepted" "refused"))
    (gimp-image-delete image)))
