# Whether this interpreter can load torch and sees a CUDA device: prints "cuda", "cpu" or "absent".
try:
    import torch
except Exception:
    print("absent")
else:
    try:
        print("cuda" if torch.cuda.is_available() else "cpu")
    except Exception:
        print("cpu")
